/*
 * Starts platform and library, measures both files, then copies without returning.
 */
#include "platform/platform.h"
#include "trickle/transfer.h"
#include "utility/utility.h"

int main(int argc, char** argv) {
  StartPlatform(argc, argv);
  StartUtility();
  MeasureFiles();
  CopyResumably();
}
