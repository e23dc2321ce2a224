#pragma once
// Names the calling thread, so that top -H, ps -L and a debugger show what
// each thread of the daemon is. Linux keeps 15 characters; a longer name is
// cut to them. The daemon's threads and their names are listed in
// docs/architecture.md.

#include <cstddef>
#include <string_view>

namespace trundled {

inline constexpr std::size_t kThreadNameMax = 15;

void name_this_thread(std::string_view name);

}  // namespace trundled
