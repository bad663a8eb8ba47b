// win32/SetupExport.cpp - the Setup export: the dialog, with Talvex.dll held
// loaded until Setup has returned to the host.
#include <windows.h>

#include "Boundary.h"
#include "SetupExport.h"
#include "frmSetup.h"

// Called by the export below: shows the dialog and returns the reference to
// the library it took meanwhile, nullptr if the loader gave none.
extern "C" HMODULE TalvexRunSetup() {
  HMODULE library = nullptr;
  RunGuarded(SetupWork, [&library] {
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       static_cast<LPCSTR>(AddressInThisLibrary()), &library);
    TSetupForm::Setup();
  });
  return library;
}

// Setup itself, stdcall without arguments. After TalvexRunSetup it jumps to
// FreeLibrary with the reference, so that FreeLibrary returns to the host
// directly, never into this library, which it may just have unloaded.
#if defined(__i386__)
asm(R"(
  .text
  .globl _Setup@0
  .def _Setup@0; .scl 2; .type 32; .endef
_Setup@0:
  call _TalvexRunSetup
  testl %eax, %eax
  jz 1f
  popl %ecx              # the host's return address,
  pushl %eax             # below FreeLibrary's one argument
  pushl %ecx
  jmp *__imp__FreeLibrary@4
1:
  ret
)");
#elif defined(__x86_64__)
asm(R"(
  .text
  .globl Setup
  .def Setup; .scl 2; .type 32; .endef
  .seh_proc Setup
Setup:
  subq $40, %rsp         # the callee's shadow space, the stack aligned
  .seh_stackalloc 40
  .seh_endprologue
  call TalvexRunSetup
  addq $40, %rsp
  testq %rax, %rax
  jz 1f
  movq %rax, %rcx
  rex.W jmp *__imp_FreeLibrary(%rip)
1:
  ret
  .seh_endproc
)");
#else
#error "Setup's export is written for i686 and x86_64 only"
#endif
