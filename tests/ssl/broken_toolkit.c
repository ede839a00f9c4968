/*
** A toolkit library that lacks one entry point, tav_get_cert_by_label, for
** the tests of a toolkit that cannot be used. It is built as
** libtav7ssl_64.so in a directory of its own; every call fails with
** TAV_API_NOT_AVAILABLE (2), though none is ever made.
*/

typedef void *tav_handle;
/* A general function pointer type; the callback is passed through and not called here. */
typedef void (*tav_callback)(void);
/* An incomplete type is enough, since the library handles nothing but pointers to it. */
struct tav_cert_data_elem;

#define UNAVAILABLE 2

/* The handle is left as the caller set it, as are the output parameters of the functions below.
   The casts to void keep the compiler from warning about unused parameters. */
int tav_environment_open(tav_handle *environment) { (void)environment; return UNAVAILABLE; }
int tav_environment_init(tav_handle environment) { (void)environment; return UNAVAILABLE; }
int tav_environment_close(tav_handle *environment) { (void)environment; return UNAVAILABLE; }
int tav_secure_soc_open(tav_handle environment, tav_handle *connection)
{
    (void)environment;
    (void)connection;
    return UNAVAILABLE;
}
int tav_secure_soc_init(tav_handle connection) { (void)connection; return UNAVAILABLE; }
int tav_secure_soc_close(tav_handle *connection) { (void)connection; return UNAVAILABLE; }
/* The count is not written, so a caller has to look at the return code before using it. */
int tav_secure_soc_read(tav_handle connection, char *buffer, int length, int *count)
{
    (void)connection;
    (void)buffer;
    (void)length;
    (void)count;
    return UNAVAILABLE;
}
int tav_secure_soc_write(tav_handle connection, const char *buffer, int length, int *count)
{
    (void)connection;
    (void)buffer;
    (void)length;
    (void)count;
    return UNAVAILABLE;
}
int tav_attribute_set_buffer(tav_handle handle, int identifier, const char *text, int length)
{
    (void)handle;
    (void)identifier;
    (void)text;
    (void)length;
    return UNAVAILABLE;
}
int tav_attribute_get_buffer(tav_handle handle, int identifier, const char **text, int *length)
{
    (void)handle;
    (void)identifier;
    (void)text;
    (void)length;
    return UNAVAILABLE;
}
int tav_attribute_set_numeric_value(tav_handle handle, int identifier, int value)
{
    (void)handle;
    (void)identifier;
    (void)value;
    return UNAVAILABLE;
}
int tav_attribute_get_numeric_value(tav_handle handle, int identifier, int *value)
{
    (void)handle;
    (void)identifier;
    (void)value;
    return UNAVAILABLE;
}
int tav_attribute_set_enum(tav_handle handle, int identifier, int value)
{
    (void)handle;
    (void)identifier;
    (void)value;
    return UNAVAILABLE;
}
int tav_attribute_get_enum(tav_handle handle, int identifier, int *value)
{
    (void)handle;
    (void)identifier;
    (void)value;
    return UNAVAILABLE;
}
int tav_attribute_set_callback(tav_handle handle, int identifier, tav_callback callback)
{
    (void)handle;
    (void)identifier;
    (void)callback;
    return UNAVAILABLE;
}
/* With this one, 16 of the 17 names in the table of ssl_env_test.cpp are defined. The 17th,
   tav_get_cert_by_label, comes last there, so a loader that resolves them in that order finds all
   the others first. C has no name mangling, so a lookup by plain name works, and the parameter
   types play no part in it. */
int tav_attribute_get_cert_info(tav_handle connection, int identifier, const struct tav_cert_data_elem **elements,
                                int *count)
{
    (void)connection;
    (void)identifier;
    (void)elements;
    (void)count;
    return UNAVAILABLE;
}
