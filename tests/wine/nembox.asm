; tests/wine/nembox.asm - a 16-bit Windows program (NE executable) for the
; tests under Wine that shows a message box with no window of its own.
;
;   NEMBOX.EXE FILE
;
; Leaves FILE alone, shows a message box (USER's MessageBox with no owner,
; one OK button) and ends through INT 21h, function 4Ch, with the box's
; answer's low byte as the exit code: 1 (IDOK) when it was confirmed, 255
; (the answer -1) when no box could be made, as under Wine without a display.
; 254 when the start fails. Assembled with "nasm -f bin"; the stub, the NE
; header and its tables come from ne16.inc.

%include "ne16.inc"

MB_OK       equ 0x0000
MB_ICONINFORMATION equ 0x0040

    ne_program 'NEMBOX', 'Kel-Hub test: shows a message box'

; ---------------------------------------------------------------------------
; Segment 1: code.

code_seg:
start:
    win_start fail
    push word 0                     ; MessageBox(NULL, text, caption, type)
    push ds
    push word D(text)
    push ds
    push word D(caption)
    push word MB_OK | MB_ICONINFORMATION
call_messagebox:
    call 0:0xFFFF
    mov ah, 0x4C                    ; the answer's low byte is the exit code
    int 0x21
fail:
    dos_exit 0xFE
code_end:

; Relocation records of segment 1 (see "import" in ne16.inc).
    dw WIN_START_IMPORTS + 1
    win_start_imports
    import call_messagebox, USER, U_MESSAGEBOX

; ---------------------------------------------------------------------------
; Segment 2: data.

    data_segment
text:
    db 'A 16-bit program of the Kel-Hub tests says hello.', 0
caption:
    db 'NEMBOX', 0
data_end:
