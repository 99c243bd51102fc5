set(RQ_TEST_EXTRA_DEPS rq_workflow)
# The browser-mode test drives the App through the kit's server with a Beast client.
if(TARGET Boost::headers)
  list(APPEND RQ_TEST_EXTRA_DEPS Boost::headers)
endif()
