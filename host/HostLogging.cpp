#include "host/HostLogging.h"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <fstream>
#include <memory>

bool ConfigureHostLogging(const std::string& configFile, std::string& error) {
    if (!configFile.empty()) {
        std::ifstream probe(configFile);
        if (!probe) {
            error = "cannot read log configuration " + configFile;
            return false;
        }
        log4cplus::PropertyConfigurator::doConfigure(configFile);
        return true;
    }
    log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true /* standard error */, true));
    console->setLayout(std::make_unique<log4cplus::PatternLayout>("%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%c] %m%n"));
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.addAppender(console);
    root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    return true;
}
