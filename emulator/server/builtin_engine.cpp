/*
 * Turns emulator options into factories for the command handler: one that creates the command
 * engine from the serial and profile file, and one that yields no handler.
 */
#include "emulator/firmware/command_engine.h"
#include "emulator/server/emulator_server.h"

namespace m71k::emu {

EngineFactory BuiltInEngine(const EmulatorOptions &options)
{
	EngineOptions eo;
	eo.serial = options.serial;
	eo.profileFile = options.profileFile;
	return [eo](std::string *error) -> std::unique_ptr<CommandHandler> { return CreateCommandEngine(eo, error); };
}

std::string EmulatorServer::FullControlHelp()
{
	std::string text = ControlHelp();
	std::string error;
	// An engine with default options is built only to ask for its help text; if creating it fails,
	// only the transport's help is returned.
	if (const auto engine = BuiltInEngine(EmulatorOptions {})(&error))
		text += engine->ControlHelp();
	return text;
}

EngineFactory NoEngine()
{
	return [](std::string *) { return std::unique_ptr<CommandHandler>(); };
}

} // namespace m71k::emu
