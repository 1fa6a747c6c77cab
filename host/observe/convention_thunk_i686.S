/* The machine-level half of the calling-convention probe (32-bit Windows).
 *
 *   void probeCall(const void *fn, const uint32_t *args, int32_t count,
 *                  ProbeCallState *state);
 *   struct ProbeCallState { uint32_t result; int32_t stackMoved; uint32_t clobbered; };
 *
 * probeCall pushes the arguments as a cdecl caller does, calls `fn` with
 * known values in the callee-saved registers, and reports how far the callee
 * moved the stack pointer (0 for cdecl; a stdcall callee removes its
 * arguments) and a bit per callee-saved register that came back changed:
 * 1 ebx, 2 esi, 4 edi, 8 ebp. Its frame is kept in statics, so that a callee
 * that wrecks esp or ebp cannot lose it, and a fault in the callee can be
 * resumed at probeResume with esp = probeSavedEsp, ebp = probeSavedEbp.
 * probeInCall is 1 while the callee runs. Single-threaded.
 *
 * probeSendData and probeSetParameter are the callbacks the probe hands the
 * driver: they count their calls in probeCallbackCalls[kind] and return 0,
 * removing probeCallbackPops[kind] bytes of arguments (12 as stdcall, 0 as a
 * cdecl callee), so the probe can tell which convention the driver's call
 * site needs. They touch no register but eax and no memory but the counts. */
        .data
        .balign 4
        .globl  _probeSavedEsp, _probeSavedEbp, _probeInCall, _probeCallbackCalls, _probeCallbackPops
_probeSavedEsp:      .long 0
_probeSavedEbp:      .long 0
_probeInCall:        .long 0
_probeCallbackCalls: .long 0, 0
_probeCallbackPops:  .long 12, 12

        .text
        .globl  _probeCall, _probeResume, _probeSendData, _probeSetParameter
_probeCall:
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

2:      movl    %esp, _probeSavedEsp
        movl    %ebp, _probeSavedEbp
        movl    8(%ebp), %eax
        movl    $0x0B0B0B0B, %ebx       /* known values the callee must keep */
        movl    $0x51515151, %esi
        movl    $0xD1D1D1D1, %edi
        movl    $1, _probeInCall
        call    *%eax
_probeResume:
        movl    $0, _probeInCall

        movl    %esp, %ecx
        subl    _probeSavedEsp, %ecx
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
5:      cmpl    _probeSavedEbp, %ebp
        je      6f
        orl     $8, %edx
6:      movl    _probeSavedEbp, %ebp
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

_probeSendData:
        incl    _probeCallbackCalls
        xorl    %eax, %eax
        cmpl    $0, _probeCallbackPops
        je      7f
        ret     $12
7:      ret

_probeSetParameter:
        incl    _probeCallbackCalls+4
        xorl    %eax, %eax
        cmpl    $0, _probeCallbackPops+4
        je      8f
        ret     $12
8:      ret
