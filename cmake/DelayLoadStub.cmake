# Writes the delay-load stubs of one shared library, x86-64 assembly in a C++
# file (a top-level asm declaration, so no assembler language is set up):
#   cmake -DSONAME=<soname> -DSYMBOLS=<list file> -DOUTPUT=<file.cpp> -P DelayLoadStub.cmake
# Each listed function becomes a hidden symbol of the program that jumps
# through a slot. A slot first points at a binder that saves the argument
# registers (%al and the vector registers too, for variadic calls), asks
# ostrel_delay_load_bind (ostrel-platform, delay_load_linux.cpp) to load the
# library and look the name up, stores the address in the slot and jumps to
# it with the registers as the caller left them. Later calls cost one
# indirect jump.
file(STRINGS "${SYMBOLS}" lines)
set(names)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${SYMBOLS}: \"${line}\" is no function name")
  endif()
  list(APPEND names "${line}")
endforeach()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "${SYMBOLS} lists no function")
endif()

set(s "// Delay-load stubs of ${SONAME}, written from ${SYMBOLS}.\nasm(R\"ostrel(\n")
string(APPEND s "\t.pushsection .rodata.str1.1,\"aMS\",@progbits,1\n")
string(APPEND s ".Lsoname:\n\t.asciz \"${SONAME}\"\n")
set(i 0)
foreach(name IN LISTS names)
  string(APPEND s ".Lname${i}:\n\t.asciz \"${name}\"\n")
  math(EXPR i "${i} + 1")
endforeach()

string(APPEND s "\t.section .data.rel.ro.local,\"aw\"\n\t.p2align 3\n.Lnames:\n")
set(i 0)
foreach(name IN LISTS names)
  string(APPEND s "\t.quad .Lname${i}\n")
  math(EXPR i "${i} + 1")
endforeach()

# The library as delay_load_linux.cpp reads it: soname, handle, names, slots, count.
string(APPEND s "\t.data\n\t.p2align 3\n.Llibrary:\n\t.quad .Lsoname\n\t.quad 0\n\t.quad .Lnames\n\t.quad .Lslots\n\t.quad ${count}\n")
string(APPEND s ".Lslots:\n")
set(i 0)
foreach(name IN LISTS names)
  string(APPEND s "\t.quad .Lbind${i}\n")
  math(EXPR i "${i} + 1")
endforeach()

string(APPEND s "\t.text\n")
set(i 0)
foreach(name IN LISTS names)
  math(EXPR offset "${i} * 8")
  string(APPEND s "\t.p2align 4\n\t.globl ${name}\n\t.hidden ${name}\n\t.type ${name},@function\n${name}:\n")
  string(APPEND s "\tjmp *.Lslots+${offset}(%rip)\n\t.size ${name},.-${name}\n")
  math(EXPR i "${i} + 1")
endforeach()
set(i 0)
foreach(name IN LISTS names)
  string(APPEND s ".Lbind${i}:\n\tpushq $${i}\n\tjmp .Lresolve\n")
  math(EXPR i "${i} + 1")
endforeach()

# On entry the index and the caller's return address are on the stack. Seven
# registers and 136 bytes of vector registers keep the call to the binder
# 16-byte aligned.
string(APPEND s [=[
.Lresolve:
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %r8
	pushq %r9
	pushq %rax
	subq $136, %rsp
	movdqu %xmm0, 0(%rsp)
	movdqu %xmm1, 16(%rsp)
	movdqu %xmm2, 32(%rsp)
	movdqu %xmm3, 48(%rsp)
	movdqu %xmm4, 64(%rsp)
	movdqu %xmm5, 80(%rsp)
	movdqu %xmm6, 96(%rsp)
	movdqu %xmm7, 112(%rsp)
	leaq .Llibrary(%rip), %rdi
	movq 192(%rsp), %rsi
	call ostrel_delay_load_bind@PLT
	movq %rax, %r11
	movdqu 0(%rsp), %xmm0
	movdqu 16(%rsp), %xmm1
	movdqu 32(%rsp), %xmm2
	movdqu 48(%rsp), %xmm3
	movdqu 64(%rsp), %xmm4
	movdqu 80(%rsp), %xmm5
	movdqu 96(%rsp), %xmm6
	movdqu 112(%rsp), %xmm7
	addq $136, %rsp
	popq %rax
	popq %r9
	popq %r8
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp
	jmp *%r11
	.popsection
)ostrel");
]=])

file(WRITE "${OUTPUT}.tmp" "${s}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
