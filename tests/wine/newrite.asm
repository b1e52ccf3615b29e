; tests/wine/newrite.asm - a 16-bit Windows program (NE executable) for the
; tests that serve requests with real Windows programs under Wine.
;
;   NEWRITE.EXE FILE
;
; Appends the line "written by a 16-bit program" and CR LF to FILE (an 8.3
; path, the first word of the command tail), using KERNEL's OpenFile,
; _llseek, _lwrite and _lclose. Ends with 0, or 1 when anything failed.
;
; Assembled with "nasm -f bin": every table of the file is written out here.
; The file is an MZ stub for DOS followed by the NE header, its tables, a
; code segment with its relocation records, and the automatic data segment.
; Offsets inside the NE header are relative to the header, segment positions
; are in 16-byte units (alignment shift 4).

bits 16
cpu 286

SHIFT       equ 4
KERNEL      equ 1           ; module reference numbers
USER        equ 2
OF_READWRITE equ 2
SEEK_END    equ 2

; Imported ordinals.
K_WAITEVENT equ 30
K_OPENFILE  equ 74
K_LCLOSE    equ 81
K_LLSEEK    equ 84
K_LWRITE    equ 86
K_INITTASK  equ 91
U_INITAPP   equ 5

; Segment flags.
SEG_DATA    equ 0x0001
SEG_MOVABLE equ 0x0010
SEG_PRELOAD equ 0x0040
SEG_RELOCS  equ 0x0100

; ---------------------------------------------------------------------------
; MZ header and the DOS stub, which says that Windows is needed.

file_start:
mz:
    db 'MZ'
    dw (stub_end - mz) % 512        ; bytes in the last 512-byte page
    dw (stub_end - mz + 511) / 512  ; pages
    dw 0                            ; relocations
    dw 4                            ; header size in paragraphs (64 bytes)
    dw 0                            ; extra paragraphs needed
    dw 0xFFFF                       ; extra paragraphs wanted
    dw 0                            ; initial SS (relative)
    dw 0x0100                       ; initial SP
    dw 0                            ; checksum
    dw 0                            ; initial IP
    dw 0                            ; initial CS (relative)
    dw 0x40                         ; relocation table offset
    dw 0                            ; overlay number
    times 0x3C - ($ - mz) db 0
    dd ne - file_start              ; where the NE header is

stub:                               ; loaded at CS:0, the byte after the header
    push cs
    pop ds
    mov dx, stub_text - stub
    mov ah, 0x09
    int 0x21
    mov ax, 0x4C01
    int 0x21
stub_text:
    db 'This program needs Microsoft Windows.', 13, 10, '$'
stub_end:

    align 16, db 0

; ---------------------------------------------------------------------------
; NE header.

ne:
    db 'NE'
    db 5, 10                        ; linker version and revision
    dw entry_table - ne
    dw entry_table_end - entry_table
    dd 0                            ; file checksum (not used)
    dw 0x0302                       ; per-instance data; uses the Windows API
    dw 2                            ; automatic data segment
    dw 0x0400                       ; local heap
    dw 0x1000                       ; stack
    dw start - code_seg, 1          ; CS:IP, segment 1
    dw 0, 2                         ; SS:SP, the end of segment 2
    dw 2                            ; segments
    dw 2                            ; module references
    dw nonresident_end - nonresident
    dw segment_table - ne
    dw resident_names - ne          ; resource table: none (same place as the next)
    dw resident_names - ne
    dw module_refs - ne
    dw imported_names - ne
    dd nonresident - file_start     ; from the beginning of the file
    dw 0                            ; movable entry points
    dw SHIFT                        ; segment alignment shift
    dw 0                            ; resource segments
    db 2                            ; target system: Windows
    db 0                            ; other flags
    dw 0                            ; return thunks
    dw 0                            ; segment reference thunks
    dw 0                            ; minimum code swap area
    dw 0x030A                       ; Windows 3.10

segment_table:                      ; position, size in file, flags, size in memory
    dw (code_seg - file_start) >> SHIFT, code_end - code_seg
    dw SEG_MOVABLE | SEG_PRELOAD | SEG_RELOCS, code_end - code_seg
    dw (data_seg - file_start) >> SHIFT, data_end - data_seg
    dw SEG_DATA | SEG_PRELOAD, data_end - data_seg

resident_names:                     ; the module name, ordinal 0
    db 7, 'NEWRITE'
    dw 0
    db 0

module_refs:                        ; offsets into the imported names
    dw kernel_name - imported_names
    dw user_name - imported_names

imported_names:
    db 0
kernel_name:
    db 6, 'KERNEL'
user_name:
    db 4, 'USER'

entry_table:                        ; no entry points
    db 0
entry_table_end:

nonresident:                        ; the description, ordinal 0
    db description_end - description
description:
    db 'Kel-Hub test: appends a line to a file'
description_end:
    dw 0
    db 0
nonresident_end:

    align 16, db 0

; ---------------------------------------------------------------------------
; Segment 1: code. A far call to an imported function is assembled as
; CALL 0:FFFF; its relocation record puts the function's address there.
; Offsets into the data segment are taken relative to its start (D(x)).

%define D(x) ((x) - data_seg)

code_seg:
start:
call_inittask:
    call 0:0xFFFF                   ; InitTask: AX 0 on failure, ES the PSP
    or ax, ax
    jz fail
    mov [D(instance)], di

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

    push word 0
call_waitevent:
    call 0:0xFFFF                   ; WaitEvent(0)
    push word [D(instance)]
call_initapp:
    call 0:0xFFFF                   ; InitApp(hInstance)
    or ax, ax
    jz fail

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

    mov ax, 0x4C00
    int 0x21
fail:
    mov ax, 0x4C01
    int 0x21
code_end:

; Relocation records of segment 1: each an 8-byte record (source type 3, a
; far address; flag 1, imported by ordinal; the offset patched; the module
; reference; the ordinal). Each call's offset word holds FFFF, so every
; chain is one place long.
%macro import 3                     ; call label, module, ordinal
    db 3, 1
    dw %1 + 1 - code_seg, %2, %3
%endmacro
    dw 7
    import call_inittask, KERNEL, K_INITTASK
    import call_waitevent, KERNEL, K_WAITEVENT
    import call_initapp, USER, U_INITAPP
    import call_openfile, KERNEL, K_OPENFILE
    import call_llseek, KERNEL, K_LLSEEK
    import call_lwrite, KERNEL, K_LWRITE
    import call_lclose, KERNEL, K_LCLOSE

    align 16, db 0

; ---------------------------------------------------------------------------
; Segment 2: the automatic data segment. Its first 16 bytes belong to
; Windows (InitTask keeps the stack bounds there); the loader puts the local
; heap and the stack behind the end.

data_seg:
    times 16 db 0
instance:
    dw 0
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
