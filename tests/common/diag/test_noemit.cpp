// A library in the emitter folder that lacks "Emit".
extern "C" __attribute__((visibility("default"))) int NotAnEmitter()
{
	return 0;
}
