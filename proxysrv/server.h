#pragma once

#include "platform/http/header.h"

namespace kelp::proxysrv {

// Appends every value of src to dst under its canonical name, in order; values already in dst
// stay in front. Several values of one name stay several values, never joined.
void copyHeader(http::Header& dst, const http::Header& src);
// The same as copyHeader, taking src's values instead of copying them; src is left empty.
void moveHeader(http::Header& dst, http::Header&& src);

}  // namespace kelp::proxysrv
