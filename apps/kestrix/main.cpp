/*
 * Starts the desktop program by handing the command line to CKestrixApp::StartUp, whose result is
 * the exit status.
 */
#include "gui/shell/KestrixApp.h"

int main(int argc, char** argv) {
    return kestrix::CKestrixApp::StartUp(argc, argv);
}
