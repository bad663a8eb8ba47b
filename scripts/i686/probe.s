# Does this machine run 32-bit x86 code? A static i386 program with no
# library: it writes one line through the 32-bit system call gate and exits 0.
# Where the kernel or the CPU does not run 32-bit code, it never starts
# (exec fails) or dies on its first instruction.
        .text
        .globl _start
_start:
        movl $4, %eax           # write(1, message, length)
        movl $1, %ebx
        movl $message, %ecx
        movl $length, %edx
        int $0x80
        movl $1, %eax           # exit(0)
        xorl %ebx, %ebx
        int $0x80

        .data
message:
        .ascii "32-bit code runs\n"
        length = . - message
