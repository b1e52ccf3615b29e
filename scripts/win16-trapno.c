/* scripts/win16-trapno.c - preloaded into Wine's 32-bit processes where they
 * run under qemu's user-mode emulator (scripts/win16-emulation.sh builds it).
 *
 * A kernel that delivers a fault signal to a 32-bit x86 program stores the
 * processor's exception number in the signal context (REG_TRAPNO). qemu's
 * emulator leaves it at -1. Wine's fault handler reads that number: a 16-bit
 * program's "INT 21h" faults as a general protection fault (13), and only
 * with that number does Wine carry out the DOS call; with -1 the program's
 * exit call ends in "Unhandled illegal instruction".
 *
 * This library wraps sigaction: a handler installed for a fault signal
 * (SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGBUS) with SA_SIGINFO is kept, and a
 * handler of ours stands in its place. Ours fills the exception number in
 * from the signal and its si_code, only when the context holds -1, and then
 * calls the kept one. A program asking for the current handler is told the
 * one it installed. On a kernel that fills the number nothing changes.
 *
 * For tests on machines without 32-bit support only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stddef.h>
#include <ucontext.h>

typedef int (*sigaction_fn)(int, const struct sigaction *, struct sigaction *);
typedef void (*info_handler)(int, siginfo_t *, void *);

/* x86 exception numbers. */
enum {
  kDivideError = 0,
  kDebug = 1,
  kBreakpoint = 3,
  kOverflow = 4,
  kInvalidOpcode = 6,
  kProtectionFault = 13,
  kPageFault = 14,
  kFloatingPoint = 16,
  kAlignment = 17
};

static info_handler kept[NSIG];

static long trapNumber(int sig, int code) {
  switch (sig) {
    case SIGSEGV:
      /* A fault on an address has a SEGV_ code; an INT n that the
         descriptor table refuses, or another protection fault, is sent
         with SI_KERNEL. */
      return code == SEGV_MAPERR || code == SEGV_ACCERR ? kPageFault : kProtectionFault;
    case SIGILL:
      return kInvalidOpcode;
    case SIGFPE:
      if (code == FPE_INTDIV) return kDivideError;
      if (code == FPE_INTOVF) return kOverflow;
      return kFloatingPoint;
    case SIGTRAP:
      return code == TRAP_TRACE ? kDebug : kBreakpoint;
    case SIGBUS:
      return code == BUS_ADRALN ? kAlignment : kProtectionFault;
    default:
      return -1;
  }
}

static void standIn(int sig, siginfo_t *info, void *context) {
  ucontext_t *uc = context;
  if (uc && info && (int)uc->uc_mcontext.gregs[REG_TRAPNO] == -1) {
    uc->uc_mcontext.gregs[REG_TRAPNO] = (greg_t)trapNumber(sig, info->si_code);
  }
  info_handler handler = sig > 0 && sig < NSIG ? kept[sig] : NULL;
  if (handler) handler(sig, info, context);
}

static int isFaultSignal(int sig) {
  return sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGBUS;
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  static sigaction_fn next;
  if (!next) next = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
  if (!next) return -1;
  if (!isFaultSignal(sig)) return next(sig, act, old);

  struct sigaction mine;
  const struct sigaction *use = act;
  if (act && (act->sa_flags & SA_SIGINFO) && act->sa_sigaction) {
    mine = *act;
    mine.sa_sigaction = standIn;
    use = &mine;
  }
  /* The kept handler is in place before ours can run. */
  info_handler before = kept[sig];
  if (use == &mine) kept[sig] = act->sa_sigaction;
  int result = next(sig, use, old);
  if (result != 0) {
    kept[sig] = before;
    return result;
  }
  if (old && old->sa_sigaction == standIn) old->sa_sigaction = before;
  if (act && use != &mine) kept[sig] = NULL;
  return result;
}
