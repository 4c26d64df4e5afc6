#pragma once
// exec's names for the one result type (base/result.h), which its callers have always used.
#include "base/result.h"

namespace exec {

using base::Error;
using base::ErrorKind;
using base::okStatus;
using base::Result;
using base::Status;
using base::Unit;

}  // namespace exec
