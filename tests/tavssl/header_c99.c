/*
** Compiled as C99 into the test program, so that tav_ssl.h stays usable from
** C: the client library's SSL layer includes it from C++, applications may
** from C.
*/
#include "tav_ssl.h"

#include <stddef.h>

/* The table of entry points a C caller would fill with dlsym. */
struct tav_entry_points {
  tav_environment_open_fn environment_open;
  tav_secure_soc_read_fn soc_read;
  tav_attribute_get_cert_info_fn get_cert_info;
  tav_get_cert_by_label_fn get_cert_by_label;
};

int tav_header_c99_value(void);

int tav_header_c99_value(void) {
  struct tav_entry_points table = {NULL, NULL, NULL, NULL};
  tav_cert_data_elem element = {TAV_CERT_DATA_DNS_NAME, "localhost", 9};
  return (table.environment_open == NULL ? 0 : 1) + element.cert_data_l + TAV_PEER_HOST_NAME;
}
