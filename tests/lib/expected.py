"""Texts the program prints that several test suites compare against."""

USAGE = [
    "Usage: TRICKLE <FROM> <TO>",
    "",
    "TO should be on a lokal drive, FROM on a netdrive",
    "Otherwise functionality is NOT given!",
    "",
    "",
    "TRICKLE is written to get a file over a poor Network-Connection",
    "It features automaric continue and append if the connection breaks",
    "",
    "It is NOT ment to be user in the Internet. Better tools for this purpose exist!",
    "",
]
