// What a variable lookup site (a statement that reads, assigns or calls a name) remembers of its
// last resolution, so that the next lookup from a scope of the same shape needs no name search.
//
// Every scope carries a stamp that is unique to it and to its current set of bindings: a scope
// draws a new stamp when it is made and whenever it gains a binding, turns one into a constant, is
// made read-only or is emptied. A resolution records the stamps of the scopes it passed through,
// from the one it started in up to the one that declares the name (or to the root when none
// does), and the slot it found. The record holds while every one of those scopes still has its
// stamp: the scopes are then the same objects with the same bindings, so the name resolves to the
// same slot. A change to any other scope (a call's new scope, a sibling block) leaves it valid.
#ifndef MEASUREMENT_SCRIPT_APMPLOOKUPCACHE_H_
#define MEASUREMENT_SCRIPT_APMPLOOKUPCACHE_H_

#include <cstdint>

class APMPRuntimeValue;

struct APMPLookupCache {
  // Resolutions through more scopes than this are not recorded.
  static constexpr int kMaxScopes = 6;
  uint64_t stamps[kMaxScopes] = {};
  int scopeCount = 0;  // 0: nothing recorded
  APMPRuntimeValue* slot = nullptr;
  bool writable = false;
};

#endif  // MEASUREMENT_SCRIPT_APMPLOOKUPCACHE_H_
