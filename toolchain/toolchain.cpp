// placeholder replaced by the toolchain implementation
#include "toolchain/toolchain.hpp"
