// What the tests may change in the Linux platform beyond its interface: the call that
// takes a sharing lock, so that a lock that fails right after an open created its file
// can be shown (no real file system makes it fail at will).
#pragma once

using LockCall = int (*)(int descriptor, int operation);

// The call that opens take their flock(2) locks with; flock itself unless a test set
// another. Returns the one it replaces.
LockCall use_lock_call(LockCall call);
