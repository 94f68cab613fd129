#include "shell/run_app.hpp"

int main(int argc, char** argv) { return marn::run_app(argc, argv); }
