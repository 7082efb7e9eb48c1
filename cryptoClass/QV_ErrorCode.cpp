// Error codes of the crypto class library: the platform message lookup shared by all classes.
#include "cryptoClass/QV_ErrorCode.h"
