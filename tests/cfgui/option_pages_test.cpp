#include "tests/cfgui/fake_scanner.h"
