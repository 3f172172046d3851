/* Preloaded into linux.uml by tests/crash/real_power_cut.py.
 *
 * The user-mode kernel keeps each guest task's extended register state in a buffer sized for AVX
 * (832 bytes) and moves it with PTRACE_GETREGSET / PTRACE_SETREGSET (NT_X86_XSTATE). A host whose
 * XSAVE area is larger (AVX-512, AMX: 11,008 bytes) hands out a short copy but refuses a short
 * write with EFAULT, and the guest's first process dies at its first context switch ("userspace -
 * ptrace set fp regs failed, errno = 14"). Here every read fetches the whole area into a copy kept
 * per kernel buffer (one per guest task), and every write lays the kernel's bytes over that task's
 * whole copy and writes it whole, so that each guest task keeps its own AVX-512 state too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/uio.h>

enum {
  SLOTS = 4096,
  MAX_XSTATE = 64 * 1024,
  XSTATE_BV = 512,       /* the header's component bitmap */
  AVX_END = 832,         /* x87, SSE and AVX: what the kernel's buffer holds */
  KERNEL_COMPONENTS = 7, /* their bits */
};

typedef long (*ptrace_fn)(int, pid_t, void *, void *);

struct task_state {
  const void *buffer; /* the kernel's buffer for the task: its key */
  unsigned char *whole;
};

static struct task_state tasks[SLOTS];
static unsigned char scratch[MAX_XSTATE];
static size_t whole_size;

static ptrace_fn real_ptrace(void) {
  static ptrace_fn fn;
  if (!fn) fn = (ptrace_fn)dlsym(RTLD_NEXT, "ptrace");
  return fn;
}

/* The task's whole copy; made when `make` and there is room, else NULL. A buffer the kernel
 * frees and hands to a new task keeps the old task's copy until the new task's first read. */
static unsigned char *whole_copy(const void *buffer, int make) {
  size_t start = ((uintptr_t)buffer >> 4) % SLOTS;
  for (size_t i = 0; i < SLOTS; i++) {
    struct task_state *t = &tasks[(start + i) % SLOTS];
    if (t->buffer == buffer) return t->whole;
    if (!t->buffer) {
      if (!make || !(t->whole = malloc(MAX_XSTATE))) return NULL;
      t->buffer = buffer;
      return t->whole;
    }
  }
  return NULL;
}

static long read_state(pid_t pid, void *addr, struct iovec *iov) {
  unsigned char *whole = whole_copy(iov->iov_base, 1);
  struct iovec all = {whole ? whole : scratch, MAX_XSTATE};
  long r = real_ptrace()(PTRACE_GETREGSET, pid, addr, &all);
  if (r != 0) return r;
  whole_size = all.iov_len;
  size_t n = iov->iov_len < all.iov_len ? iov->iov_len : all.iov_len;
  memcpy(iov->iov_base, all.iov_base, n);
  iov->iov_len = n;
  return 0;
}

static long write_state(pid_t pid, void *addr, struct iovec *iov) {
  if (!whole_size || iov->iov_len >= whole_size) return real_ptrace()(PTRACE_SETREGSET, pid, addr, iov);
  unsigned char *whole = whole_copy(iov->iov_base, 0);
  if (!whole) {  /* a task never read: the host process's present state under the kernel's bytes */
    whole = scratch;
    struct iovec now = {whole, MAX_XSTATE};
    long r = real_ptrace()(PTRACE_GETREGSET, pid, addr, &now);
    if (r != 0) return r;
  }
  uint64_t kernel_bv, kept_bv;
  memcpy(&kernel_bv, (unsigned char *)iov->iov_base + XSTATE_BV, sizeof kernel_bv);
  memcpy(&kept_bv, whole + XSTATE_BV, sizeof kept_bv);
  memcpy(whole, iov->iov_base, iov->iov_len);
  uint64_t mine = iov->iov_len >= AVX_END ? KERNEL_COMPONENTS : KERNEL_COMPONENTS & ~4u;
  uint64_t bv = (kernel_bv & mine) | (kept_bv & ~mine);
  memcpy(whole + XSTATE_BV, &bv, sizeof bv);
  struct iovec all = {whole, whole_size};
  return real_ptrace()(PTRACE_SETREGSET, pid, addr, &all);
}

long ptrace(enum __ptrace_request request, ...) {
  va_list ap;
  va_start(ap, request);
  pid_t pid = va_arg(ap, pid_t);
  void *addr = va_arg(ap, void *);
  void *data = va_arg(ap, void *);
  va_end(ap);
  if ((uintptr_t)addr == NT_X86_XSTATE && request == PTRACE_GETREGSET) return read_state(pid, addr, data);
  if ((uintptr_t)addr == NT_X86_XSTATE && request == PTRACE_SETREGSET) return write_state(pid, addr, data);
  return real_ptrace()(request, pid, addr, data);
}
