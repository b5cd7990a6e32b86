#include "app/startup.h"

int main(int argc, char** argv) { return agent::app::Main(argc, argv); }
