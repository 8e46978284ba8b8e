// A library that the dynamic linker takes for libzip and that has none of its
// functions: the run that loads it must fail as a run without libzip does.
extern "C" int nixbill_not_libzip() {
    return 0;
}
