// The polled-data library's HTTPS requests: the multipart sync request of the
// polled-data configuration and the download of a command's script, made
// with HttpRequest and installed into polled/ (which sits below this library)
// as its hooks.
#ifndef BRIVEX_COLLECTOR_POLLED_REQUESTS_H
#define BRIVEX_COLLECTOR_POLLED_REQUESTS_H

// Installs the hooks (zv_pd_set_http_hooks). Called once at start-up, before
// the first polled-data configuration is fetched.
void zv_collector_install_polled_hooks();

#endif  // BRIVEX_COLLECTOR_POLLED_REQUESTS_H
