/*
 * Finds the German text for a run-time error number by a linear search through a constant table.
 * The texts are written as ordinary literals and kept as cp437::Text, so callers receive code page
 * 437 bytes. A number without an entry gives an empty optional, and the caller has to word that
 * case itself.
 */
#include "utility/error_table.h"

#include "platform/cp437.h"

namespace {

struct ErrorText {
  uint16_t number;
  // The longest text in the table, for number 155, has 44 characters.
  cp437::Text<48> text;
};

// Each number may appear once only, since the search stops at the first match. The ascending order
// is for the reader; the search does not depend on it. The table's test expects exactly 50
// entries, so adding or removing one changes that count too.
constexpr ErrorText kErrorTexts[] = {
    {1, "Ungültiger DOS-Funktionscode"},
    {2, "Datei nicht gefunden"},
    {3, "Pfad nicht gefunden"},
    {4, "Zu viele Dateien geöffnet (FILES erhöhen!)"},
    {5, "Dateizugriff verweigert"},
    {6, "Datei-Handle ungültig"},
    {8, "Nicht genügend Hauptspeicher frei"},
    {12, "Dateizugriffscode ungültig"},
    {15, "Ungültiges Laufwerk"},
    {16, "Kann aktuelles Verzeichnis nicht löschen"},
    {17, "Kann nicht über Laufwerke hinweg umbenennen"},
    {18, "Keine weiteren Dateien..."},
    {86, "DR-DOS: Passwortfehler"},
    {100, "Lesefehler von Datenträger"},
    {101, "Schreibfehler auf Datenträger"},
    {102, "Dateivariable nicht mit ASSIGN zugewiesen"},
    {103, "Datei nicht geöffnet"},
    {104, "Datei nicht für Eingabe geöffnet"},
    {105, "Datei nicht für Ausgabe geöffnet"},
    {106, "Ungueltiges Zahlenformat"},
    {150, "Schreibgeschütztes Laufwerk"},
    {151, "Peripheriegerät unbekannt"},
    {152, "Laufwerk nicht bereit"},
    {153, "Befehl unbekannt"},
    {154, "CRC-Fehler in Daten"},
    {155, "Laufwerkszugriff mit ungültiger Längenangabe"},
    {156, "Suchfehler auf dem Laufwerk"},
    {157, "Laufwerkstyp unbekannt"},
    {158, "Sektor nicht gefunden"},
    {159, "Drucker hat kein Papier mehr"},
    {160, "Schreibfehler auf Peripheriegerät"},
    {161, "Lesefehler von Peripheriegerät"},
    {162, "Hardwarefehler"},
    {200, "Division durch 0"},
    {201, "Bereichsüberschreitung"},
    {202, "Stack-Überlauf"},
    {203, "Heap-Überlauf"},
    {204, "ungültige Zeiger-Operation"},
    {205, "Fließkomma-Überschreitung"},
    {206, "Fließkomma-Unterschreitung"},
    {207, "Ungültige Fließkomma-Operation"},
    {208, "Overlay-Manager nicht installiert"},
    {209, "Kann ein Overlay nicht laden"},
    {210, "Objekt nicht initialisiert"},
    {211, "Aufruf einer abstrakten Methode"},
    {212, "Stream-Register-Fehler"},
    {213, "Collection-Index-Bereichsüberschreitung "},  // the trailing blank belongs to the text
    {214, "Collection-Index-Überschreitung"},
    {215, "Arithmetik-Überlauf"},
    {216, "Schutzfehler"},
};

}  // namespace

std::optional<std::string_view> ErrorTextFor(uint16_t number) {
  // Bound by reference: a view into a copy of the entry would dangle after the return.
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.number == number) return entry.text.view();
  }
  return std::nullopt;
}
