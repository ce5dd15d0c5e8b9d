// SPDX-License-Identifier: Apache-2.0
#include "cmd/vetra-app/connection.h"

namespace vetra::app {
namespace {

thread_local uint64_t current = 0;

}  // namespace

uint64_t connectionNumber() { return current; }

ConnectionScope::ConnectionScope(uint64_t number) : previous_(current) { current = number; }

// Scopes must end on the thread that began them, innermost first, or a stale number is left
// behind.
ConnectionScope::~ConnectionScope() { current = previous_; }

}  // namespace vetra::app
