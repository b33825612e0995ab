#include "emulator/firmware/command_engine.h"
#include "emulator/server/emulator_server.h"

namespace m71k::emu {

EngineFactory BuiltInEngine(const EmulatorOptions &options)
{
	EngineOptions eo;
	eo.serial = options.serial;
	eo.profileFile = options.profileFile;
	return [eo](std::string *error) -> std::unique_ptr<CommandHandler> {
#if M71K_EMU_HAVE_COMMAND_ENGINE
		return CreateCommandEngine(eo, error);
#else
		(void)error;
		return nullptr;
#endif
	};
}

EngineFactory NoEngine()
{
	return [](std::string *) { return std::unique_ptr<CommandHandler>(); };
}

} // namespace m71k::emu
