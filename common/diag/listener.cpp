#include "common/diag/listener.h"

#include <cstdlib>

#include "common/platform/paths.h"

namespace m71k::diag
{

// First cut: no configuration is read yet, so no log object is published
// and nothing is logged (the state of a module without diag.conf).
void StartDiagListener(std::u16string_view, std::u16string_view)
{
}
void StopDiagListener(std::chrono::milliseconds)
{
}
bool DiagListenerRunning()
{
	return false;
}
uint64_t DiagRefreshCount()
{
	return 0;
}
bool WaitDiagRefresh(uint64_t, std::chrono::milliseconds)
{
	return false;
}
std::string DiagConfigPath()
{
	return paths::ConfigDir() + "/diag.conf";
}
std::string EmitterFolder()
{
	return M71K_EMITTER_DIR_DEFAULT;
}

} // namespace m71k::diag
