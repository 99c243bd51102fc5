# The SSH algorithm tests call libssh directly, as the transport does.
set(RQ_TEST_EXTRA_DEPS ssh)
