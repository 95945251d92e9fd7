#include "Common/Debug/Logger.h"

Logger* Logger::getInstance() {
    static Logger* instance = new Logger();  // never destroyed: used until exit
    return instance;
}
