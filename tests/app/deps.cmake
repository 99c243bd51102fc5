set(RQ_TEST_EXTRA_DEPS rq_workflow)
