# The router test runs a whole profile through the engine.
set(RQ_TEST_EXTRA_DEPS rq_workflow)
