// A plugin the demo loads by its full path from plugins\ in its version folder. It changes less
// often than the demo: an update that leaves it as it was links it instead of copying it.
extern "C" __declspec(dllexport) int demoPluginVersion() { return DEMO_PLUGIN_VERSION; }
