// The startup report that the parent prints once it holds the TAP descriptor.
#pragma once

struct network_config;

// Prints the report to standard output. api_socket may be null.
void print_startup_report(const network_config *cfg, const char *api_socket);
