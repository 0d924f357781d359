/* Messages of the node daemon's error numbers, the same on both sides. */
#ifndef MDC_ERRORS_H
#define MDC_ERRORS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The text domain of every message. */
#define MDC_TEXT_DOMAIN "QRVX_MD"

/* The untranslated message of a node-daemon error number (0 to -13), or
 * null for any other number. */
const char *mdc_errmsg(int err_number);

/* The same, translated through the message catalogue. */
const char *mdc_errmsg_text(int err_number);

#ifdef __cplusplus
}
#endif

#endif
