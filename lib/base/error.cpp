#include "lib/base/error.hpp"
