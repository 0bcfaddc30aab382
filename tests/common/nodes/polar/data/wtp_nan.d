	v1	a1	v2	a2
8	nan	60	5.5	90
