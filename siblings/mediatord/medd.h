// The mediator daemon stand-in's settings.
#pragma once

#include <string>

namespace medd {

// The directory of the set entries (-d; medd_store.h's default).
const std::string &dir();

}  // namespace medd
