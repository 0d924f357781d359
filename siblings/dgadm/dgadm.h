// dgadm's operations on one shared set. Each returns the command's exit
// status, having printed what failed.
#pragma once

#include <string>
#include <vector>

#include "meta_sets.h"

namespace dgadm {

// Prints the error (it names the set and host it concerns); the command's
// exit status for it.
int fail(md_error_t *ep, const char *setname);

// Makes the set with these hosts (this node among them), or adds them to
// a set this node has.
int add_hosts(const char *setname, const std::vector<std::string> &hosts);
// Takes hosts out of the set (of one with drives, only its owner); a host
// left with no set gone.
int delete_hosts(mdsetname_t *sp, const std::vector<std::string> &hosts);
int add_drives(mdsetname_t *sp, std::vector<std::string> drives, int dbsize);
int delete_drives(mdsetname_t *sp, std::vector<std::string> drives, bool force);
int take(mdsetname_t *sp, bool force);
int release(mdsetname_t *sp);
int destroy(mdsetname_t *sp);
int balance(mdsetname_t *sp);
int add_mediator(mdsetname_t *sp, const std::string &host);
int delete_mediator(mdsetname_t *sp, const std::string &host);
int show(mdsetname_t *sp);

}  // namespace dgadm
