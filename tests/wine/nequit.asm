; tests/wine/nequit.asm - a 16-bit Windows program (NE executable) for the
; tests under Wine that ends through DOS with a code other than 0.
;
;   NEQUIT.EXE FILE
;
; Leaves FILE alone and ends through INT 21h, function 4Ch, with exit code 3
; (1 when the start fails). Assembled with "nasm -f bin"; the stub, the NE
; header and its tables come from ne16.inc.

%include "ne16.inc"

    ne_program 'NEQUIT', 'Kel-Hub test: ends with exit code 3'

; ---------------------------------------------------------------------------
; Segment 1: code.

code_seg:
start:
    win_start fail
    dos_exit 3
fail:
    dos_exit 1
code_end:

; Relocation records of segment 1 (see "import" in ne16.inc).
    dw WIN_START_IMPORTS
    win_start_imports

; ---------------------------------------------------------------------------
; Segment 2: data.

    data_segment
data_end:
