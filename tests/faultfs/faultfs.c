// faultfs: a read-only FUSE mirror of one directory that injects read and open faults.
//
//   faultfs BACKING MOUNTPOINT CONTROLFILE [--page-cache [--keep-cache]] [fuse options]
//
// Rules come from CONTROLFILE, one per line ('#' starts a comment):
//   read-error OFFSET ERRNO [COUNT]    the read covering byte OFFSET fails with ERRNO
//   short-read OFFSET BYTES [COUNT]    the read covering byte OFFSET returns only BYTES bytes
//   random RATE SEED [MODE] [ERRNO]    each read faults with probability RATE; MODE is
//                                      mixed (default), error or short; ERRNO defaults to EIO
//   open-error ERRNO [COUNT]           the next COUNT opens fail with ERRNO
//   hang-read OFFSET                   the read covering byte OFFSET blocks until the line is
//                                      gone from CONTROLFILE, the caller is interrupted (EINTR)
//                                      or the file system is unmounted
//   size-shrink BYTES MS [COUNT]       after each of the next COUNT injected faults, the file
//                                      that faulted reports BYTES as its size for MS milliseconds
//   read-delay OFFSET MS [COUNT]       the read covering byte OFFSET is answered MS milliseconds
//                                      late; it is no fault and combines with the other rules
// COUNT defaults to 1; '*' means forever. ERRNO is a name (EIO, ESTALE, ...) or a number.
// Rules apply to every file of the mount; the first matching line decides a read.
// The file is reloaded whenever it changes (checked on every operation); a reload replaces
// all rules and their remaining counts. Counters are written to CONTROLFILE.stats, as
// "name value" lines, whenever the root directory is stat'ed and at unmount.
//
// Every open uses direct I/O and all kernel caches are off, so each read(2) of a program
// arrives here as one read with the same offset and size, and size changes show at once.
// With --page-cache the files are read through the kernel's page cache instead, as a network
// file system mounted without direct I/O is (sshfs's default): the kernel reads ahead in
// requests of its own, and a read this file system cuts short reaches a program that reads
// without O_DIRECT as whatever the kernel makes of it. A program that opens with O_DIRECT
// still gets one request per read. With --keep-cache as well, cached pages outlive the open
// that read them, as they do on NFS or sshfs -o kernel_cache (by default FUSE drops them at every
// open).
// trickle reads a FUSE mount in requests that grow from 32 KiB to 1 MiB after each (re)open,
// so a fault at byte X fails the block where the request covering X starts.
// The kernel retries an open that fails with ESTALE once by itself: `open-error ESTALE 1` is
// not seen by the program; use a COUNT of 2 or '*'.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRules = 64, kMaxControlBytes = 64 * 1024, kHangPollMs = 20 };
static const long kForever = -1;

enum rule_kind {
  RULE_READ_ERROR,
  RULE_SHORT_READ,
  RULE_RANDOM,
  RULE_OPEN_ERROR,
  RULE_HANG_READ,
  RULE_SIZE_SHRINK,
  RULE_READ_DELAY,
};

enum random_mode { RANDOM_MIXED, RANDOM_ERROR, RANDOM_SHORT };

struct rule {
  enum rule_kind kind;
  off_t offset;    // read-error, short-read, hang-read, read-delay
  long error;      // read-error, open-error, random
  long bytes;      // short-read, size-shrink
  long ms;         // size-shrink, read-delay
  long remaining;  // kForever or how many more times the rule fires
  double rate;     // random
  uint64_t seed;   // random
  enum random_mode mode;
};

#define COUNTERS(X)     \
  X(opens)              \
  X(reads)              \
  X(read_bytes)         \
  X(largest_read)       \
  X(last_read_offset)   \
  X(last_read_size)     \
  X(getattrs)           \
  X(faults)             \
  X(open_errors)        \
  X(read_errors)        \
  X(short_reads)        \
  X(random_errors)      \
  X(random_short_reads) \
  X(hangs)              \
  X(hangs_interrupted)  \
  X(delays)             \
  X(shrink_windows)     \
  X(shrunk_getattrs)    \
  X(rule_loads)         \
  X(rules)              \
  X(bad_lines)

struct counters {
#define DECLARE_COUNTER(name) long long name;
  COUNTERS(DECLARE_COUNTER)
#undef DECLARE_COUNTER
};

struct shrink_window {
  bool active;
  char path[PATH_MAX];
  long bytes;
  struct timespec until;
};

static struct {
  int backing_fd;
  bool page_cache;
  bool keep_cache;
  char control_path[PATH_MAX];
  char stats_path[PATH_MAX + 8];
  pthread_mutex_t lock;
  struct stat control_id;  // identity of the loaded control file; st_ino 0 when absent
  struct rule rules[kMaxRules];
  int rule_count;
  uint64_t random_state;
  struct shrink_window shrink;
  struct counters count;
} g = {.backing_fd = -1, .lock = PTHREAD_MUTEX_INITIALIZER};

// ---------------------------------------------------------------------------------------------
// Parsing the control file

#define ERRNO_NAME(e) \
  { #e, e }
static const struct {
  const char* name;
  int value;
} kErrnoNames[] = {
    ERRNO_NAME(EPERM),       ERRNO_NAME(ENOENT),       ERRNO_NAME(EINTR),
    ERRNO_NAME(EIO),         ERRNO_NAME(ENXIO),        ERRNO_NAME(EBADF),
    ERRNO_NAME(EAGAIN),      ERRNO_NAME(ENOMEM),       ERRNO_NAME(EACCES),
    ERRNO_NAME(EBUSY),       ERRNO_NAME(ENODEV),       ERRNO_NAME(EINVAL),
    ERRNO_NAME(ENFILE),      ERRNO_NAME(EMFILE),       ERRNO_NAME(ETXTBSY),
    ERRNO_NAME(EFBIG),       ERRNO_NAME(ENOSPC),       ERRNO_NAME(EROFS),
    ERRNO_NAME(EPIPE),       ERRNO_NAME(ENOLINK),      ERRNO_NAME(EPROTO),
    ERRNO_NAME(ECOMM),       ERRNO_NAME(EOVERFLOW),    ERRNO_NAME(ENETDOWN),
    ERRNO_NAME(ENETUNREACH), ERRNO_NAME(ENETRESET),    ERRNO_NAME(ECONNABORTED),
    ERRNO_NAME(ECONNRESET),  ERRNO_NAME(ENOBUFS),      ERRNO_NAME(ENOTCONN),
    ERRNO_NAME(ESHUTDOWN),   ERRNO_NAME(ETIMEDOUT),    ERRNO_NAME(ECONNREFUSED),
    ERRNO_NAME(EHOSTDOWN),   ERRNO_NAME(EHOSTUNREACH), ERRNO_NAME(ESTALE),
    ERRNO_NAME(EREMOTEIO),   ERRNO_NAME(ECANCELED),
};
#undef ERRNO_NAME

static bool parse_long(const char* text, long min, long max, long* out) {
  char* end;
  errno = 0;
  long value = strtol(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

static bool parse_errno(const char* text, long* out) {
  for (size_t i = 0; i < sizeof kErrnoNames / sizeof kErrnoNames[0]; ++i) {
    if (strcmp(text, kErrnoNames[i].name) == 0) {
      *out = kErrnoNames[i].value;
      return true;
    }
  }
  return parse_long(text, 1, 4095, out);
}

static bool parse_count(const char* text, long* out) {
  if (text == NULL) {
    *out = 1;
    return true;
  }
  if (strcmp(text, "*") == 0) {
    *out = kForever;
    return true;
  }
  return parse_long(text, 1, LONG_MAX, out);
}

static bool parse_offset(const char* text, off_t* out) {
  long value;
  if (!parse_long(text, 0, LONG_MAX, &value)) return false;
  *out = (off_t)value;
  return true;
}

static bool parse_random(char** args, int argc, struct rule* rule) {
  char* end;
  rule->rate = strtod(args[0], &end);
  if (end == args[0] || *end != '\0' || !(rule->rate >= 0.0 && rule->rate <= 1.0)) return false;
  long seed;
  if (!parse_long(args[1], 0, LONG_MAX, &seed)) return false;
  rule->seed = (uint64_t)seed;
  rule->mode = RANDOM_MIXED;
  if (argc > 2) {
    if (strcmp(args[2], "error") == 0) {
      rule->mode = RANDOM_ERROR;
    } else if (strcmp(args[2], "short") == 0) {
      rule->mode = RANDOM_SHORT;
    } else if (strcmp(args[2], "mixed") != 0) {
      return false;
    }
  }
  rule->error = EIO;
  return argc < 4 || parse_errno(args[3], &rule->error);
}

// Fills *rule from the words of one line; false when the line is malformed.
static bool parse_rule(char** words, int word_count, struct rule* rule) {
  static const struct {
    const char* name;
    enum rule_kind kind;
    int min_args, max_args;
  } kKinds[] = {
      {"read-error", RULE_READ_ERROR, 2, 3}, {"short-read", RULE_SHORT_READ, 2, 3},
      {"random", RULE_RANDOM, 2, 4},         {"open-error", RULE_OPEN_ERROR, 1, 2},
      {"hang-read", RULE_HANG_READ, 1, 1},   {"size-shrink", RULE_SIZE_SHRINK, 2, 3},
      {"read-delay", RULE_READ_DELAY, 2, 3},
  };
  int argc = word_count - 1;
  char** args = words + 1;
  for (size_t i = 0; i < sizeof kKinds / sizeof kKinds[0]; ++i) {
    if (strcmp(words[0], kKinds[i].name) != 0) continue;
    if (argc < kKinds[i].min_args || argc > kKinds[i].max_args) return false;
    memset(rule, 0, sizeof *rule);
    rule->kind = kKinds[i].kind;
    rule->remaining = 1;
    switch (rule->kind) {
      case RULE_READ_ERROR:
        return parse_offset(args[0], &rule->offset) && parse_errno(args[1], &rule->error) &&
               parse_count(argc > 2 ? args[2] : NULL, &rule->remaining);
      case RULE_SHORT_READ:
        return parse_offset(args[0], &rule->offset) &&
               parse_long(args[1], 0, INT_MAX, &rule->bytes) &&
               parse_count(argc > 2 ? args[2] : NULL, &rule->remaining);
      case RULE_RANDOM:
        rule->remaining = kForever;
        return parse_random(args, argc, rule);
      case RULE_OPEN_ERROR:
        // ENOSYS from open would tell the kernel that opens need no call at all.
        return parse_errno(args[0], &rule->error) && rule->error != ENOSYS &&
               parse_count(argc > 1 ? args[1] : NULL, &rule->remaining);
      case RULE_HANG_READ:
        rule->remaining = kForever;
        return parse_offset(args[0], &rule->offset);
      case RULE_SIZE_SHRINK:
        return parse_long(args[0], 0, LONG_MAX, &rule->bytes) &&
               parse_long(args[1], 0, LONG_MAX, &rule->ms) &&
               parse_count(argc > 2 ? args[2] : NULL, &rule->remaining);
      case RULE_READ_DELAY:
        return parse_offset(args[0], &rule->offset) && parse_long(args[1], 0, 60000, &rule->ms) &&
               parse_count(argc > 2 ? args[2] : NULL, &rule->remaining);
    }
  }
  return false;
}

static int split_words(char* line, char** words, int max_words) {
  int count = 0;
  for (char *save = NULL, *word = strtok_r(line, " \t\r", &save); word != NULL;
       word = strtok_r(NULL, " \t\r", &save)) {
    if (word[0] == '#') break;
    if (count == max_words) return max_words + 1;
    words[count++] = word;
  }
  return count;
}

static void parse_control_text(char* text) {
  g.rule_count = 0;
  g.count.bad_lines = 0;
  int line_number = 0;
  for (char *save = NULL, *line = strtok_r(text, "\n", &save); line != NULL;
       line = strtok_r(NULL, "\n", &save)) {
    ++line_number;
    char copy[256];
    snprintf(copy, sizeof copy, "%s", line);
    char* words[6];
    int word_count = split_words(line, words, 5);
    if (word_count == 0) continue;
    struct rule rule;
    if (word_count > 5 || g.rule_count == kMaxRules || !parse_rule(words, word_count, &rule)) {
      fprintf(stderr, "faultfs: %s:%d: bad rule: %s\n", g.control_path, line_number, copy);
      ++g.count.bad_lines;
      continue;
    }
    if (rule.kind == RULE_RANDOM) g.random_state = rule.seed;
    g.rules[g.rule_count++] = rule;
  }
  g.count.rules = g.rule_count;
}

static bool same_file_state(const struct stat* a, const struct stat* b) {
  return a->st_ino == b->st_ino && a->st_dev == b->st_dev && a->st_size == b->st_size &&
         a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec &&
         a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

// Called with g.lock held.
static void reload_rules_if_changed(void) {
  struct stat now;
  if (stat(g.control_path, &now) != 0) memset(&now, 0, sizeof now);
  if (same_file_state(&now, &g.control_id)) return;
  g.control_id = now;
  static char text[kMaxControlBytes + 1];
  ssize_t length = 0;
  int fd = open(g.control_path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    length = read(fd, text, kMaxControlBytes);
    close(fd);
  }
  text[length > 0 ? length : 0] = '\0';
  parse_control_text(text);
  ++g.count.rule_loads;
}

// ---------------------------------------------------------------------------------------------
// Counters

// Called with g.lock held. Written to a temporary name first so readers never see half a file.
static void write_stats(void) {
  char temp_path[sizeof g.stats_path + 8];
  snprintf(temp_path, sizeof temp_path, "%s.tmp", g.stats_path);
  FILE* out = fopen(temp_path, "w");
  if (out == NULL) return;
#define PRINT_COUNTER(name) fprintf(out, "%s %lld\n", #name, g.count.name);
  COUNTERS(PRINT_COUNTER)
#undef PRINT_COUNTER
  if (fclose(out) == 0) rename(temp_path, g.stats_path);
}

// ---------------------------------------------------------------------------------------------
// Fault decisions, all called with g.lock held

static uint64_t next_random(void) {  // splitmix64
  uint64_t z = (g.random_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static double next_unit_random(void) {
  return (double)(next_random() >> 11) * 0x1.0p-53;
}

static bool take(struct rule* rule) {
  if (rule->remaining == 0) return false;
  if (rule->remaining != kForever) --rule->remaining;
  return true;
}

static bool covers(off_t offset, size_t size, off_t byte) {
  return byte >= offset && (size_t)(byte - offset) < size;
}

static struct timespec monotonic_now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

static bool before(struct timespec a, struct timespec b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Every injected fault may open a size-shrink window for the file it hit.
static void note_fault(const char* path) {
  ++g.count.faults;
  for (int i = 0; i < g.rule_count; ++i) {
    struct rule* rule = &g.rules[i];
    if (rule->kind != RULE_SIZE_SHRINK || !take(rule)) continue;
    struct timespec until = monotonic_now();
    until.tv_sec += rule->ms / 1000;
    until.tv_nsec += (rule->ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_nsec -= 1000000000;
      ++until.tv_sec;
    }
    g.shrink = (struct shrink_window){.active = true, .bytes = rule->bytes, .until = until};
    snprintf(g.shrink.path, sizeof g.shrink.path, "%s", path);
    ++g.count.shrink_windows;
    return;
  }
}

static bool shrunk_size(const char* path, off_t* size) {
  if (!g.shrink.active || strcmp(path, g.shrink.path) != 0) return false;
  if (!before(monotonic_now(), g.shrink.until)) {
    g.shrink.active = false;
    return false;
  }
  *size = (off_t)g.shrink.bytes;
  ++g.count.shrunk_getattrs;
  return true;
}

static bool hang_rule_present(off_t offset, size_t size) {
  for (int i = 0; i < g.rule_count; ++i) {
    if (g.rules[i].kind == RULE_HANG_READ && covers(offset, size, g.rules[i].offset)) return true;
  }
  return false;
}

// Milliseconds by which the read is to be answered late (the first delay rule covering it).
static long take_delay(off_t offset, size_t size) {
  for (int i = 0; i < g.rule_count; ++i) {
    struct rule* rule = &g.rules[i];
    if (rule->kind == RULE_READ_DELAY && covers(offset, size, rule->offset) && take(rule)) {
      ++g.count.delays;
      return rule->ms;
    }
  }
  return 0;
}

struct read_plan {
  int error;    // errno to fail with, or 0
  size_t size;  // bytes to read from the backing file
};

// Bytes a short read returns when the backing file holds `available` bytes at the offset.
static size_t random_short_size(size_t available) {
  return 1 + (size_t)(next_random() % (available - 1));
}

static bool plan_random_fault(const struct rule* rule, size_t available, struct read_plan* plan) {
  if (!(next_unit_random() < rule->rate)) return false;
  bool want_error =
      rule->mode == RANDOM_ERROR || (rule->mode == RANDOM_MIXED && (next_random() & 1) == 0);
  if (want_error || available < 2) {
    if (rule->mode == RANDOM_SHORT) return false;  // nothing to shorten
    plan->error = (int)rule->error;
    ++g.count.random_errors;
  } else {
    plan->size = random_short_size(available);
    ++g.count.random_short_reads;
  }
  return true;
}

static struct read_plan plan_read(const char* path, off_t offset, size_t size, size_t available) {
  struct read_plan plan = {.error = 0, .size = size};
  for (int i = 0; i < g.rule_count; ++i) {
    struct rule* rule = &g.rules[i];
    bool hit = false;
    if (rule->kind == RULE_READ_ERROR && covers(offset, size, rule->offset) && take(rule)) {
      plan.error = (int)rule->error;
      ++g.count.read_errors;
      hit = true;
    } else if (rule->kind == RULE_SHORT_READ && covers(offset, size, rule->offset) &&
               (size_t)rule->bytes < available && take(rule)) {
      plan.size = (size_t)rule->bytes;
      ++g.count.short_reads;
      hit = true;
    } else if (rule->kind == RULE_RANDOM) {
      hit = plan_random_fault(rule, available, &plan);
    }
    if (hit) {
      note_fault(path);
      break;
    }
  }
  return plan;
}

static int plan_open(const char* path) {
  for (int i = 0; i < g.rule_count; ++i) {
    struct rule* rule = &g.rules[i];
    if (rule->kind == RULE_OPEN_ERROR && take(rule)) {
      ++g.count.open_errors;
      note_fault(path);
      return (int)rule->error;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// File system operations

static const char* relative(const char* path) {
  return path[1] == '\0' ? "." : path + 1;
}

static void begin_operation(void) {
  pthread_mutex_lock(&g.lock);
  reload_rules_if_changed();
}

static void end_operation(void) {
  pthread_mutex_unlock(&g.lock);
}

static bool session_ending(void) {
  struct fuse_context* context = fuse_get_context();
  return context == NULL || context->fuse == NULL ||
         fuse_session_exited(fuse_get_session(context->fuse));
}

// Blocks while a hang-read rule covers the read; 0 once it is gone, else a negative errno.
static int wait_while_hung(off_t offset, size_t size) {
  begin_operation();
  bool hung = hang_rule_present(offset, size);
  if (hung) ++g.count.hangs;
  end_operation();
  while (hung) {
    // Works without the intr option: libfuse flags the request when the kernel interrupts it.
    if (fuse_interrupted()) {
      begin_operation();
      ++g.count.hangs_interrupted;
      end_operation();
      return -EINTR;
    }
    if (session_ending()) return -EIO;
    nanosleep(&(struct timespec){.tv_nsec = kHangPollMs * 1000000L}, NULL);
    begin_operation();
    hung = hang_rule_present(offset, size);
    end_operation();
  }
  return 0;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  int result = fi != NULL ? fstat((int)fi->fh, st)
                          : fstatat(g.backing_fd, relative(path), st, AT_SYMLINK_NOFOLLOW);
  if (result != 0) return -errno;
  begin_operation();
  ++g.count.getattrs;
  if (S_ISREG(st->st_mode)) shrunk_size(path, &st->st_size);
  // Rewriting the counters on every read would cost more than the read itself; whoever wants
  // them stats the mount's root first.
  if (strcmp(path, "/") == 0) write_stats();
  end_operation();
  return 0;
}

static int fs_readlink(const char* path, char* buf, size_t size) {
  ssize_t length = readlinkat(g.backing_fd, relative(path), buf, size - 1);
  if (length < 0) return -errno;
  buf[length] = '\0';
  return 0;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)fi;
  (void)flags;
  int fd = openat(g.backing_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : NULL;
  if (dir == NULL) {
    int error = errno;
    if (fd >= 0) close(fd);
    return -error;
  }
  for (struct dirent* entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
    if (filler(buf, entry->d_name, NULL, 0, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  begin_operation();
  int error = plan_open(path);
  if (error == 0) ++g.count.opens;
  end_operation();
  if (error != 0) return -error;
  int fd = openat(g.backing_fd, relative(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  fi->direct_io = g.page_cache ? 0 : 1;
  fi->keep_cache = g.keep_cache ? 1 : 0;
  return 0;
}

static size_t bytes_available(int fd, off_t offset, size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= offset) return 0;
  off_t left = st.st_size - offset;
  return (off_t)size < left ? size : (size_t)left;
}

static int fs_read(const char* path, char* buf, size_t size, off_t offset,
                   struct fuse_file_info* fi) {
  int fd = (int)fi->fh;
  int hang = wait_while_hung(offset, size);
  if (hang != 0) return hang;
  size_t available = bytes_available(fd, offset, size);
  begin_operation();
  long delay_ms = take_delay(offset, size);
  struct read_plan plan = plan_read(path, offset, size, available);
  end_operation();
  // Late, as over a slow link: the kernel and the reading program go on meanwhile.
  if (delay_ms > 0) {
    nanosleep(
        &(struct timespec){.tv_sec = delay_ms / 1000, .tv_nsec = (delay_ms % 1000) * 1000000L},
        NULL);
  }
  ssize_t length = plan.error != 0 ? -1 : pread(fd, buf, plan.size, offset);
  int error = plan.error != 0 ? plan.error : errno;
  begin_operation();
  ++g.count.reads;
  g.count.last_read_offset = offset;
  g.count.last_read_size = (long long)size;
  if (g.count.largest_read < (long long)size) g.count.largest_read = (long long)size;
  if (length > 0) g.count.read_bytes += length;
  end_operation();
  return length < 0 ? -error : (int)length;
}

static int fs_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int fs_statfs(const char* path, struct statvfs* st) {
  (void)path;
  return fstatvfs(g.backing_fd, st) == 0 ? 0 : -errno;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = g.page_cache ? 0 : 1;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->use_ino = 1;
  begin_operation();
  write_stats();
  end_operation();
  return NULL;
}

static void fs_destroy(void* private_data) {
  (void)private_data;
  begin_operation();
  write_stats();
  end_operation();
}

static const struct fuse_operations kOperations = {
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .open = fs_open,
    .read = fs_read,
    .statfs = fs_statfs,
    .release = fs_release,
    .readdir = fs_readdir,
    .init = fs_init,
    .destroy = fs_destroy,
};

// The daemon may chdir("/") when it detaches, so the control file needs an absolute name.
static bool make_absolute(const char* path, char* out, size_t out_size) {
  if (path[0] == '/') return (size_t)snprintf(out, out_size, "%s", path) < out_size;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == NULL) return false;
  return (size_t)snprintf(out, out_size, "%s/%s", cwd, path) < out_size;
}

int main(int argc, char* argv[]) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: %s BACKING MOUNTPOINT CONTROLFILE [--page-cache [--keep-cache]] [fuse "
            "options]\n",
            argv[0]);
    return 2;
  }
  g.backing_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.backing_fd < 0) {
    perror(argv[1]);
    return 2;
  }
  if (!make_absolute(argv[3], g.control_path, sizeof g.control_path)) {
    fprintf(stderr, "%s: control file name too long\n", argv[0]);
    return 2;
  }
  snprintf(g.stats_path, sizeof g.stats_path, "%s.stats", g.control_path);

  char* fuse_argv[argc + 2];
  int fuse_argc = 0;
  fuse_argv[fuse_argc++] = argv[0];
  fuse_argv[fuse_argc++] = argv[2];
  fuse_argv[fuse_argc++] = "-o";
  fuse_argv[fuse_argc++] = "ro,default_permissions,fsname=faultfs,subtype=faultfs";
  int first_fuse_option = 4;
  if (first_fuse_option < argc && strcmp(argv[first_fuse_option], "--page-cache") == 0) {
    g.page_cache = true;
    ++first_fuse_option;
  }
  if (g.page_cache && first_fuse_option < argc &&
      strcmp(argv[first_fuse_option], "--keep-cache") == 0) {
    g.keep_cache = true;
    ++first_fuse_option;
  }
  for (int i = first_fuse_option; i < argc; ++i) fuse_argv[fuse_argc++] = argv[i];
  return fuse_main(fuse_argc, fuse_argv, &kOperations, NULL);
}
