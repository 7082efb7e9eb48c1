// The calling page of each thread, kept in the runtime so that the bridge of a program and the
// controls it loads see the same record.
#include "vort/com/PageCaller.h"

#include <utility>

namespace vort::com {

namespace {
thread_local const PageCaller* t_caller = nullptr;
}

const PageCaller* CallingPage() { return t_caller; }

PageCallScope::PageCallScope(PageCaller caller) : caller_(std::move(caller)), previous_(t_caller) { t_caller = &caller_; }

PageCallScope::~PageCallScope() { t_caller = previous_; }

}  // namespace vort::com
