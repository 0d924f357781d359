/* The node daemon's error record, shared by the plug-in and the daemon. */
#ifndef MDC_TYPES_H
#define MDC_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

/* All fields zero or empty means success. */
struct mdc_err_t {
  int err_number;  /* 0, a node-daemon error number, or a positive errno */
  int exit_status; /* exit status or signal that goes with it */
  char *host;      /* the node that produced the record */
  char *text;      /* a message, or a proxied command's output */
};
typedef struct mdc_err_t mdc_err_t;

#ifdef __cplusplus
}
#endif

#endif
