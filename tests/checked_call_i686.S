/* checkedCall: calls a function as a cdecl caller on 32-bit x86 does, and
 * reports what the callee left behind, so a convention mismatch shows as a
 * failure instead of passing by luck.
 *
 *   void checkedCall(const void *fn, const uint32_t *args, int32_t count,
 *                    CallState *state);
 *   struct CallState { uint32_t result; int32_t stackMoved; uint32_t clobbered; };
 *
 * stackMoved is how far the callee moved the stack pointer (0 for cdecl; a
 * stdcall callee removes its arguments and moves it by 4 per argument).
 * clobbered has a bit per callee-saved register that came back changed:
 * 1 ebx, 2 esi, 4 edi, 8 ebp. Single-threaded: the frame is kept in statics
 * so that even a callee that wrecks ebp cannot lose it. */
        .data
        .balign 4
savedEsp: .long 0
savedEbp: .long 0

        .text
        .globl _checkedCall
_checkedCall:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi

        movl    12(%ebp), %esi          /* args, pushed last one first */
        movl    16(%ebp), %ecx
1:      testl   %ecx, %ecx
        jz      2f
        decl    %ecx
        pushl   (%esi,%ecx,4)
        jmp     1b

2:      movl    %esp, savedEsp
        movl    %ebp, savedEbp
        movl    $0x0B0B0B0B, %ebx       /* known values the callee must keep */
        movl    $0x51515151, %esi
        movl    $0xD1D1D1D1, %edi
        call    *8(%ebp)

        movl    %esp, %ecx
        subl    savedEsp, %ecx
        xorl    %edx, %edx
        cmpl    $0x0B0B0B0B, %ebx
        je      3f
        orl     $1, %edx
3:      cmpl    $0x51515151, %esi
        je      4f
        orl     $2, %edx
4:      cmpl    $0xD1D1D1D1, %edi
        je      5f
        orl     $4, %edx
5:      cmpl    savedEbp, %ebp
        je      6f
        orl     $8, %edx
6:      movl    savedEbp, %ebp
        movl    20(%ebp), %ebx          /* state */
        movl    %eax, 0(%ebx)
        movl    %ecx, 4(%ebx)
        movl    %edx, 8(%ebx)

        leal    -12(%ebp), %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
