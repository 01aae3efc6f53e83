// placeholder replaced by the package implementation
#include "package/application.hpp"
