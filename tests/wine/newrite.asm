; tests/wine/newrite.asm - a 16-bit Windows program (NE executable) for the
; tests that serve requests with real Windows programs under Wine.
;
;   NEWRITE.EXE FILE
;
; Appends the line "written by a 16-bit program" and CR LF to FILE (an 8.3
; path, the first word of the command tail), using KERNEL's OpenFile,
; _llseek, _lwrite and _lclose. Ends with 0, or 1 when anything failed.
;
; Assembled with "nasm -f bin"; the stub, the NE header and its tables come
; from ne16.inc.

%include "ne16.inc"

OF_READWRITE equ 2
SEEK_END    equ 2

    ne_program 'NEWRITE', 'Kel-Hub test: appends a line to a file'

; ---------------------------------------------------------------------------
; Segment 1: code.

code_seg:
start:
    win_start fail

    ; The first word of the command tail (PSP:80h its length, 81h the text)
    ; becomes the zero-terminated file name.
    xor cx, cx
    mov cl, [es:0x80]
    mov si, 0x81
    mov bx, D(file_name)
skip_blanks:
    jcxz name_done
    mov al, [es:si]
    cmp al, ' '
    jne copy_name
    inc si
    dec cx
    jmp skip_blanks
copy_name:
    jcxz name_done
    mov al, [es:si]
    cmp al, ' '
    jbe name_done                   ; a blank, a tab or the closing CR
    cmp bx, D(file_name_end) - 1
    jae name_done
    mov [bx], al
    inc bx
    inc si
    dec cx
    jmp copy_name
name_done:
    mov byte [bx], 0
    cmp bx, D(file_name)
    je fail

    push ds                         ; OpenFile(name, &ofstruct, OF_READWRITE)
    push word D(file_name)
    push ds
    push word D(of_struct)
    push word OF_READWRITE
call_openfile:
    call 0:0xFFFF
    cmp ax, -1
    je fail
    mov [D(file)], ax

    push ax                         ; _llseek(file, 0L, SEEK_END)
    push word 0
    push word 0
    push word SEEK_END
call_llseek:
    call 0:0xFFFF
    and ax, dx                      ; -1L on failure
    cmp ax, -1
    je fail

    push word [D(file)]             ; _lwrite(file, line, length)
    push ds
    push word D(line)
    push word line_end - line
call_lwrite:
    call 0:0xFFFF
    cmp ax, line_end - line
    jne fail

    push word [D(file)]             ; _lclose(file)
call_lclose:
    call 0:0xFFFF
    or ax, ax
    jnz fail

    dos_exit 0
fail:
    dos_exit 1
code_end:

; Relocation records of segment 1 (see "import" in ne16.inc).
    dw WIN_START_IMPORTS + 4
    win_start_imports
    import call_openfile, KERNEL, K_OPENFILE
    import call_llseek, KERNEL, K_LLSEEK
    import call_lwrite, KERNEL, K_LWRITE
    import call_lclose, KERNEL, K_LCLOSE

; ---------------------------------------------------------------------------
; Segment 2: data.

    data_segment
file:
    dw 0
line:
    db 'written by a 16-bit program', 13, 10
line_end:
of_struct:                          ; OFSTRUCT: 136 bytes that OpenFile fills
    times 136 db 0
file_name:
    times 128 db 0
file_name_end:
data_end:
