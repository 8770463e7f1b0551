-- The tables the corpus statements read, created empty. The regression tables follow
-- PostgreSQL's src/test/regress/sql/test_setup.sql and the test files that create them; the
-- TPC-H tables follow the TPC-H standard's schema.
CREATE TABLE char_tbl (f1 char(4));
CREATE TABLE float8_tbl (f1 float8);
CREATE TABLE int2_tbl (f1 int2);
CREATE TABLE int4_tbl (f1 int4);
CREATE TABLE int8_tbl (q1 int8, q2 int8);
CREATE TABLE text_tbl (f1 text);
CREATE TABLE varchar_tbl (f1 varchar(4));
CREATE TABLE onek (
	unique1 int4, unique2 int4, two int4, four int4, ten int4, twenty int4, hundred int4,
	thousand int4, twothousand int4, fivethous int4, tenthous int4, odd int4, even int4,
	stringu1 name, stringu2 name, string4 name);
CREATE TABLE onek2 AS SELECT * FROM onek;
CREATE TABLE tenk1 (
	unique1 int4, unique2 int4, two int4, four int4, ten int4, twenty int4, hundred int4,
	thousand int4, twothousand int4, fivethous int4, tenthous int4, odd int4, even int4,
	stringu1 name, stringu2 name, string4 name);
CREATE TABLE tenk2 AS SELECT * FROM tenk1;
CREATE TABLE person (name text, age int4, location point);
CREATE TABLE emp (salary int4, manager name) INHERITS (person);
CREATE TABLE road (name text, thepath path);
CREATE TABLE ihighway () INHERITS (road);
CREATE TABLE j1_tbl (i integer, j integer, t text);
CREATE TABLE j2_tbl (i integer, k integer);
CREATE TABLE t1 (name text, n integer);
CREATE TABLE t2 (name text, n integer);
CREATE TABLE t3 (name text, n integer);
CREATE TABLE x (x1 int, x2 int);
CREATE TABLE y (y1 int, y2 int);
CREATE TABLE tt1 (tt1_id int4, joincol int4);
CREATE TABLE tt2 (tt2_id int4, joincol int4);

CREATE TABLE region (r_regionkey integer, r_name char(25), r_comment varchar(152));
CREATE TABLE nation (n_nationkey integer, n_name char(25), n_regionkey integer, n_comment varchar(152));
CREATE TABLE part (p_partkey integer, p_name varchar(55), p_mfgr char(25), p_brand char(10),
	p_type varchar(25), p_size integer, p_container char(10), p_retailprice decimal(15,2),
	p_comment varchar(23));
CREATE TABLE supplier (s_suppkey integer, s_name char(25), s_address varchar(40), s_nationkey integer,
	s_phone char(15), s_acctbal decimal(15,2), s_comment varchar(101));
CREATE TABLE partsupp (ps_partkey integer, ps_suppkey integer, ps_availqty integer,
	ps_supplycost decimal(15,2), ps_comment varchar(199));
CREATE TABLE customer (c_custkey integer, c_name varchar(25), c_address varchar(40), c_nationkey integer,
	c_phone char(15), c_acctbal decimal(15,2), c_mktsegment char(10), c_comment varchar(117));
CREATE TABLE orders (o_orderkey integer, o_custkey integer, o_orderstatus char(1),
	o_totalprice decimal(15,2), o_orderdate date, o_orderpriority char(15), o_clerk char(15),
	o_shippriority integer, o_comment varchar(79));
CREATE TABLE lineitem (l_orderkey integer, l_partkey integer, l_suppkey integer, l_linenumber integer,
	l_quantity decimal(15,2), l_extendedprice decimal(15,2), l_discount decimal(15,2),
	l_tax decimal(15,2), l_returnflag char(1), l_linestatus char(1), l_shipdate date,
	l_commitdate date, l_receiptdate date, l_shipinstruct char(25), l_shipmode char(10),
	l_comment varchar(44));
CREATE TABLE subselect_tbl (f1 integer, f2 integer, f3 float);
CREATE TABLE foo (id integer, f1 int);
CREATE TABLE bar (id1 integer, id2 integer);
CREATE TABLE ta (id int, val int);
CREATE TABLE tb (id int, aval int);
CREATE TABLE tc (id int, aid int);
CREATE TABLE onerow ();
