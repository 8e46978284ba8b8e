# Hardening of the program, with the flags that Debian builds its own packages
# with (dpkg-buildflags, hardening=+all): a canary in every function that keeps
# an array or takes a local's address, glibc's checked string and memory calls,
# a position-independent executable, and relocations resolved at start and then
# made read-only.  The build tree's program is the one the tests check and the
# one the package ships, so they are hardened alike.
#
#   nixbill_harden(TARGET)   for the program and the library it is made of
#   NIXBILL_FORTIFIED        a generator expression: 1 when the build fortifies

# _FORTIFY_SOURCE needs optimisation (glibc warns without it), and its checked
# calls would stand in for the ones the sanitizers intercept.
if(NIXBILL_SANITIZE OR NIXBILL_TSAN)
    set(NIXBILL_FORTIFIED 0)
else()
    set(NIXBILL_FORTIFIED "$<NOT:$<CONFIG:Debug>>")
endif()

function(nixbill_harden target)
    target_compile_options(${target} PRIVATE -fstack-protector-strong
        $<${NIXBILL_FORTIFIED}:-U_FORTIFY_SOURCE>
        $<${NIXBILL_FORTIFIED}:-D_FORTIFY_SOURCE=2>)
    get_target_property(type ${target} TYPE)
    if(WIN32)
        # The same canary and checked calls (from mingw-w64's libssp, linked in
        # statically); an image that may be loaded anywhere, at a high address, with
        # data that cannot be run.  ELF's PIE and RELRO have no meaning there.
        if(type STREQUAL EXECUTABLE)
            target_link_options(${target} PRIVATE -fstack-protector-strong
                LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)
        else()
            # Whatever links the library (the tests too) links libssp with it.
            target_link_options(${target} INTERFACE -fstack-protector-strong)
        endif()
        return()
    endif()
    # -fPIE also for the library: -fPIC would make its functions interposable,
    # which keeps the compiler from inlining them into each other.
    target_compile_options(${target} PRIVATE -fPIE)
    if(type STREQUAL EXECUTABLE)
        target_link_options(${target} PRIVATE -pie LINKER:-z,relro,-z,now)
    endif()
endfunction()
