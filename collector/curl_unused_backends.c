// Debian's static libcurl is built with back ends this agent never uses:
// SCP and SFTP (libssh2), LDAP (OpenLDAP), RTMP (librtmp) and GSS-API
// authentication (MIT Kerberos). Linked for real, those libraries and what
// they bring in (GnuTLS, nettle, p11-kit, Kerberos, SASL, a second libcrypto)
// are loaded, relocated and initialised in the agent for nothing, several
// MiB of its idle memory. The agent is linked with libcurl's own archive and
// with these entry points in their place.
//
// None can be reached: every request allows only HTTP and HTTPS
// (CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR), never asks for
// Negotiate authentication (libcurl's default is Basic) and offers a SOCKS5
// proxy Basic authentication only (CURLOPT_SOCKS5_AUTH). libcurl's start-up
// and clean-up call libssh2_init and libssh2_exit, which do nothing here.
// Any other entry point ends the agent with a message naming it, rather than
// run on with a back end that is not there. A libcurl archive that needs an
// entry point not listed here fails the link.
#include <stdio.h>
#include <stdlib.h>

static void unused_backend(const char* name) {
  fprintf(stderr, "brivexd: libcurl called %s, a back end this agent is built without\n", name);
  abort();
}

#define UNUSED_BACKEND(name) \
  void name(void);           \
  void name(void) { unused_backend(#name); }

int libssh2_init(int flags);
int libssh2_init(int flags) {
  (void)flags;
  return 0;
}

void libssh2_exit(void);
void libssh2_exit(void) {}

const char* libssh2_version(int required);
const char* libssh2_version(int required) {
  (void)required;
  return "none";
}

// gss_OID GSS_C_NT_HOSTBASED_SERVICE: read only when GSS-API is used.
void* GSS_C_NT_HOSTBASED_SERVICE = NULL;

// libssh2 (SCP and SFTP)
UNUSED_BACKEND(libssh2_agent_connect)
UNUSED_BACKEND(libssh2_agent_disconnect)
UNUSED_BACKEND(libssh2_agent_free)
UNUSED_BACKEND(libssh2_agent_get_identity)
UNUSED_BACKEND(libssh2_agent_init)
UNUSED_BACKEND(libssh2_agent_list_identities)
UNUSED_BACKEND(libssh2_agent_userauth)
UNUSED_BACKEND(libssh2_channel_free)
UNUSED_BACKEND(libssh2_channel_read_ex)
UNUSED_BACKEND(libssh2_channel_send_eof)
UNUSED_BACKEND(libssh2_channel_wait_closed)
UNUSED_BACKEND(libssh2_channel_wait_eof)
UNUSED_BACKEND(libssh2_channel_write_ex)
UNUSED_BACKEND(libssh2_hostkey_hash)
UNUSED_BACKEND(libssh2_knownhost_add)
UNUSED_BACKEND(libssh2_knownhost_checkp)
UNUSED_BACKEND(libssh2_knownhost_del)
UNUSED_BACKEND(libssh2_knownhost_free)
UNUSED_BACKEND(libssh2_knownhost_get)
UNUSED_BACKEND(libssh2_knownhost_init)
UNUSED_BACKEND(libssh2_knownhost_readfile)
UNUSED_BACKEND(libssh2_knownhost_writefile)
UNUSED_BACKEND(libssh2_scp_recv2)
UNUSED_BACKEND(libssh2_scp_send64)
UNUSED_BACKEND(libssh2_session_abstract)
UNUSED_BACKEND(libssh2_session_block_directions)
UNUSED_BACKEND(libssh2_session_callback_set)
UNUSED_BACKEND(libssh2_session_disconnect_ex)
UNUSED_BACKEND(libssh2_session_flag)
UNUSED_BACKEND(libssh2_session_free)
UNUSED_BACKEND(libssh2_session_handshake)
UNUSED_BACKEND(libssh2_session_hostkey)
UNUSED_BACKEND(libssh2_session_init_ex)
UNUSED_BACKEND(libssh2_session_last_errno)
UNUSED_BACKEND(libssh2_session_last_error)
UNUSED_BACKEND(libssh2_session_method_pref)
UNUSED_BACKEND(libssh2_session_set_blocking)
UNUSED_BACKEND(libssh2_sftp_close_handle)
UNUSED_BACKEND(libssh2_sftp_init)
UNUSED_BACKEND(libssh2_sftp_last_error)
UNUSED_BACKEND(libssh2_sftp_mkdir_ex)
UNUSED_BACKEND(libssh2_sftp_open_ex)
UNUSED_BACKEND(libssh2_sftp_read)
UNUSED_BACKEND(libssh2_sftp_readdir_ex)
UNUSED_BACKEND(libssh2_sftp_rename_ex)
UNUSED_BACKEND(libssh2_sftp_rmdir_ex)
UNUSED_BACKEND(libssh2_sftp_seek64)
UNUSED_BACKEND(libssh2_sftp_shutdown)
UNUSED_BACKEND(libssh2_sftp_stat_ex)
UNUSED_BACKEND(libssh2_sftp_statvfs)
UNUSED_BACKEND(libssh2_sftp_symlink_ex)
UNUSED_BACKEND(libssh2_sftp_unlink_ex)
UNUSED_BACKEND(libssh2_sftp_write)
UNUSED_BACKEND(libssh2_userauth_authenticated)
UNUSED_BACKEND(libssh2_userauth_keyboard_interactive_ex)
UNUSED_BACKEND(libssh2_userauth_list)
UNUSED_BACKEND(libssh2_userauth_password_ex)
UNUSED_BACKEND(libssh2_userauth_publickey_fromfile_ex)

// OpenLDAP (LDAP)
UNUSED_BACKEND(ber_bvfree)
UNUSED_BACKEND(ber_free)
UNUSED_BACKEND(ber_memfree)
UNUSED_BACKEND(ber_sockbuf_add_io)
UNUSED_BACKEND(ldap_abandon_ext)
UNUSED_BACKEND(ldap_err2string)
UNUSED_BACKEND(ldap_free_urldesc)
UNUSED_BACKEND(ldap_get_attribute_ber)
UNUSED_BACKEND(ldap_get_dn_ber)
UNUSED_BACKEND(ldap_get_option)
UNUSED_BACKEND(ldap_init_fd)
UNUSED_BACKEND(ldap_memfree)
UNUSED_BACKEND(ldap_msgfree)
UNUSED_BACKEND(ldap_msgtype)
UNUSED_BACKEND(ldap_parse_result)
UNUSED_BACKEND(ldap_parse_sasl_bind_result)
UNUSED_BACKEND(ldap_pvt_url_scheme2proto)
UNUSED_BACKEND(ldap_result)
UNUSED_BACKEND(ldap_sasl_bind)
UNUSED_BACKEND(ldap_search_ext)
UNUSED_BACKEND(ldap_set_option)
UNUSED_BACKEND(ldap_start_tls)
UNUSED_BACKEND(ldap_unbind_ext)
UNUSED_BACKEND(ldap_url_parse)

// MIT Kerberos GSS-API (Negotiate and SOCKS5 GSS-API authentication)
UNUSED_BACKEND(gss_delete_sec_context)
UNUSED_BACKEND(gss_display_name)
UNUSED_BACKEND(gss_display_status)
UNUSED_BACKEND(gss_import_name)
UNUSED_BACKEND(gss_init_sec_context)
UNUSED_BACKEND(gss_inquire_context)
UNUSED_BACKEND(gss_release_buffer)
UNUSED_BACKEND(gss_release_name)
UNUSED_BACKEND(gss_unwrap)
UNUSED_BACKEND(gss_wrap)

// librtmp (RTMP)
UNUSED_BACKEND(RTMP_Alloc)
UNUSED_BACKEND(RTMP_Close)
UNUSED_BACKEND(RTMP_Connect1)
UNUSED_BACKEND(RTMP_ConnectStream)
UNUSED_BACKEND(RTMP_Free)
UNUSED_BACKEND(RTMP_Init)
UNUSED_BACKEND(RTMP_Read)
UNUSED_BACKEND(RTMP_SetBufferMS)
UNUSED_BACKEND(RTMP_SetupURL)
UNUSED_BACKEND(RTMP_Write)
