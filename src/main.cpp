// uaferry: bridges OPC UA servers and an MQTT broker. The whole service is the
// supervisor cycle in service/supervisor.cpp; this file only hands it the command line.
#include "service/supervisor.h"

int main(int argc, char* argv[]) { return tarn::run_supervisor(argc, argv); }
