// An SNMP agent plug-in that cannot work here: its start calls a function
// that no library of the process defines. Loaded with lazy binding, the
// call would end the whole process; the runtime must refuse it at load.
#include <cstdint>

extern "C" int t5snmp_function_nobody_defines(int32_t instance);

extern "C" int T5SNMP_StartAgent(int32_t instance, void*, void*) { return t5snmp_function_nobody_defines(instance); }

extern "C" void T5SNMP_StopAgent() {}
