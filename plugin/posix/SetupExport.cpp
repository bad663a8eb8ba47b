// posix/SetupExport.cpp - the Setup export: the dialog, with libtalvex.so
// held loaded until Setup has returned to the host.
#include <dlfcn.h>

#include <string>

#include "Boundary.h"
#include "SetupExport.h"
#include "frmSetup.h"
#include "module_path.h"
#include "talvex.h"

// Called by the export below: shows the dialog and returns the reference to
// the library it took meanwhile (dlopen of the loaded library counts one
// more), nullptr if the loader gave none.
extern "C" void* TalvexRunSetup() {
  void* reference = nullptr;
  RunGuarded(SetupWork, [&reference] {
    const std::string library = ModuleFilePath(AddressInThisLibrary());
    if (!library.empty()) reference = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    TSetupForm::Setup();
  });
  return reference;
}

#if defined(__x86_64__)
// Setup itself. After TalvexRunSetup it jumps to dlclose with the reference,
// so that dlclose returns to the host directly, never into this library,
// which it may just have unloaded.
asm(R"(
  .text
  .globl Setup
  .type Setup, @function
Setup:
  .cfi_startproc
  endbr64
  subq $8, %rsp          # the stack aligned for the call
  .cfi_adjust_cfa_offset 8
  call TalvexRunSetup@PLT
  addq $8, %rsp
  .cfi_adjust_cfa_offset -8
  testq %rax, %rax
  jz 1f
  movq %rax, %rdi
  jmp dlclose@PLT
1:
  ret
  .cfi_endproc
  .size Setup, .-Setup
)");
#else
// Without that jump the reference is kept: the library then stays loaded
// for the process's life once Setup has run, which is safe.
extern "C" TALVEX_EXPORT void Setup() { TalvexRunSetup(); }
#endif
