// A DLL that missing_import_app imports and that is never put where the loader looks.
extern "C" __declspec(dllexport) int absentFunction() { return 0; }
