// The least a block-committing copy can do: per 32 KiB block, one read of the source; open the
// target, query its size, seek there, write the block, close; then test the source's end by its
// size. Nothing else. Built with -DPOSITIONED_WRITE it writes with pwrite at the size in place
// of seek and write. The benchmark times trickle against this to show what trickle adds.
//
// Usage: floor FROM TO   (continues a target that already exists, like trickle)
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBlock = 32768 };

static char buffer[kBlock];

static int fail(const char* what, const char* path) {
  perror(path);
  fprintf(stderr, "floor: %s failed\n", what);
  return 1;
}

static int append_block(const char* to, ssize_t length) {
  int target = open(to, O_RDWR);
  if (target < 0) return -1;
  struct stat st;
  if (fstat(target, &st) != 0) return -1;
#ifdef POSITIONED_WRITE
  if (pwrite(target, buffer, (size_t)length, st.st_size) != length) return -1;
#else
  if (lseek(target, st.st_size, SEEK_SET) != st.st_size) return -1;
  if (write(target, buffer, (size_t)length) != length) return -1;
#endif
  return close(target);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FROM TO\n", argv[0]);
    return 2;
  }
  const char *from = argv[1], *to = argv[2];
  int source = open(from, O_RDONLY);
  if (source < 0) return fail("open", from);
  int target = open(to, O_WRONLY | O_CREAT, 0644);
  struct stat st;
  if (target < 0 || fstat(target, &st) != 0 || close(target) != 0) return fail("create", to);
  off_t position = st.st_size;
  if (lseek(source, position, SEEK_SET) != position) return fail("seek", from);
  for (;;) {
    if (fstat(source, &st) != 0) return fail("fstat", from);
    if (position >= st.st_size) return 0;
    ssize_t length = read(source, buffer, kBlock);
    if (length <= 0) return fail("read", from);
    if (append_block(to, length) != 0) return fail("append", to);
    position += length;
  }
}
